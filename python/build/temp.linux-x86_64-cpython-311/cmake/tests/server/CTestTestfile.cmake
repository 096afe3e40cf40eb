# CMake generated Testfile for 
# Source directory: /work/wt/docs/tests/server
# Build directory: /work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/server
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/server/test_voice_profile[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/server/test_sonvarizerx[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/server/test_comobj_factory[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/server/test_errorinfo_failure[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/server/test_sonvar_typelib[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/server/test_module[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/server/test_sonvarizerx_alloc[1]_include.cmake")
add_test([=[SonvarizerXVtbl.C]=] "/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/server/test_sonvarizerx_c")
set_tests_properties([=[SonvarizerXVtbl.C]=] PROPERTIES  _BACKTRACE_TRIPLES "/work/wt/docs/tests/server/CMakeLists.txt;15;add_test;/work/wt/docs/tests/server/CMakeLists.txt;0;")
