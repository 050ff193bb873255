// Tunnel transport and multiplexer: modules live beside this file.
