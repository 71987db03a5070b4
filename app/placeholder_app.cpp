int qMain(int, char **) { return 0; }
