# CMake generated Testfile for 
# Source directory: /work/wt/docs/tests/SND
# Build directory: /work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/SND
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/SND/test_sndtypes[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/SND/test_splitfft[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/SND/test_blksinc[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/SND/test_sonvaral[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/SND/test_dynamics_gains[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/SND/test_sonvaral_alloc[1]_include.cmake")
