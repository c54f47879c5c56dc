// The source a precompiled header of the test programs is made with (testsupport/CMakeLists.txt).
