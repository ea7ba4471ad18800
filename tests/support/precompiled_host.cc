// The executable that compiles the tests' precompiled header with the tests' own flags.
int main() { return 0; }
