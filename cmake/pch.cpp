// Compiles a precompiled header of the build (the root CMakeLists.txt).
