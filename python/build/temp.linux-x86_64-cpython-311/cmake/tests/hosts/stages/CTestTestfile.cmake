# CMake generated Testfile for 
# Source directory: /work/wt/docs/tests/hosts/stages
# Build directory: /work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts/stages
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts/stages/test_stages[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts/stages/test_stages_alloc[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts/stages/test_stage_measure[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts/stages/test_stage_command[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts/stages/test_plugin_stages[1]_include.cmake")
