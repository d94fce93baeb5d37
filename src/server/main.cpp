// The server program; its run modes join as they are built.
int main() { return 0; }
