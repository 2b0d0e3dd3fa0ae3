// Keeps a library target valid before its folder holds sources.
