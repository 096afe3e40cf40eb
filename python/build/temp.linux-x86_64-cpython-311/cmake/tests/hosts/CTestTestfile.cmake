# CMake generated Testfile for 
# Source directory: /work/wt/docs/tests/hosts
# Build directory: /work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts/test_process_core[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts/test_sample_kernels[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts/test_number_option[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts/test_wav_writer[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts/test_profile_lint[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts/test_ladspa_plugin[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts/test_plugin_alloc[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts/test_sonvar_cli[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts/test_sonvar_registry_cli[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts/test_ladspa_hosts[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts/test_host_engine[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts/test_sonvar_batch[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts/test_plugin_crossfade[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts/test_lv2_plugin[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts/test_pipewire[1]_include.cmake")
include("/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/tests/hosts/test_install[1]_include.cmake")
subdirs("stages")
