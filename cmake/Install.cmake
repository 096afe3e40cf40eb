# `cmake --install build --prefix P` (and `make install PREFIX=P`):
#   P/bin/sonvar
#   P/lib/sonvar/Sonvar.so, P/lib/sonvar/libsonvar_ole.so
#   P/lib/ladspa/sonvar_ladspa.so
#   P/share/sonvar/profiles/*.ini, P/share/doc/sonvar/README.md
# Every reference between them is relative to the file ($ORIGIN), so the tree works wherever it
# is put, and moved.
install(TARGETS sonvar RUNTIME DESTINATION bin)
install(TARGETS Sonvar sonvar_ole LIBRARY DESTINATION lib/sonvar)
install(TARGETS sonvar_ladspa LIBRARY DESTINATION lib/ladspa)
# sonvar finds libsonvar_ole.so in ../lib/sonvar when installed, beside itself when copied there.
set_target_properties(sonvar PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/sonvar:$ORIGIN")
set_target_properties(Sonvar sonvar_ole PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
file(GLOB SONVAR_PROFILES ${CMAKE_SOURCE_DIR}/examples/*.ini)
install(FILES ${SONVAR_PROFILES} DESTINATION share/sonvar/profiles)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/sonvar)
