# CMake generated Testfile for 
# Source directory: /work/wt/docs/tests/win32
# Build directory: /work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/win32
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
