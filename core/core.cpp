// The tunnel engine library: its modules live beside this file.
