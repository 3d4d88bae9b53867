// Compiles the test programs' precompiled header (the root CMakeLists.txt).
