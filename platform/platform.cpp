// The operating-system layer: interfaces beside this file, Linux implementations in linux/.
