# CMake generated Testfile for 
# Source directory: /work/wt/docs/tests/platform
# Build directory: /work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/platform
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/platform/test_sysutils[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/platform/test_inifiles[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/platform/test_profile_string[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/platform/test_registry[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/platform/test_classes[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/platform/test_oleauto[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/platform/test_typelib[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/platform/test_typelib_msft[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/platform/test_registry_typelib[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/platform/test_widetext[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/platform/test_export_guard[1]_include.cmake")
