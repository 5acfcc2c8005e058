#include <cstdio>

// Entry point; the command-line mode and the interface start from here.
int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::fputs("uso: sonavel --process <eu.wav> <outros.wav>\n", stderr);
    return 1;
}
