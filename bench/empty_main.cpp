// The loader floor of the start-up benchmark (startup.sh): a program that does
// nothing, linked against the same shared libraries as the programs, so that
// the time it takes is what loading and relocating those libraries costs.
int main() { return 0; }
