// The floor of bench_cli_startup: a program that does nothing, linked with
// the program's shared libraries.
int main() { return 0; }
