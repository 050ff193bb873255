// Service host, control pipe, account client and device identity: modules live beside this file.
