# Compiled type libraries at build time, and their embedding in an ELF module.
#
# sonvar_compiled_typelib(<name> GENERATOR <exe-target> OUTPUT <file.tlb>)
#   A target <name> that runs the generator program to (re)write <file.tlb> whenever the
#   generator changes.
#
# sonvar_embed_typelib(<target> TLB <file.tlb> DEPENDS <name>)
#   Links the bytes of <file.tlb> into <target> as the section ".sonvar.typelib" (the module's
#   resource "TYPELIB" 1), which LoadTypeLib finds through the module file's section headers.
#   `objcopy --dump-section .sonvar.typelib=Out.tlb Module.so` extracts it again.

# The section is written in assembler (.incbin), which every toolchain of ours has.
enable_language(ASM)

function(sonvar_compiled_typelib name)
  cmake_parse_arguments(T "" "GENERATOR;OUTPUT" "" ${ARGN})
  add_custom_command(OUTPUT ${T_OUTPUT}
                     COMMAND ${T_GENERATOR} ${T_OUTPUT}
                     DEPENDS ${T_GENERATOR}
                     COMMENT "Writing the compiled type library ${T_OUTPUT}"
                     VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${T_OUTPUT})
endfunction()

function(sonvar_embed_typelib target)
  cmake_parse_arguments(E "" "TLB;DEPENDS" "" ${ARGN})
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${target}_typelib.S)
  # An allocated section, so that strip keeps it; the bytes are the .tlb file's, unchanged.
  file(GENERATE OUTPUT ${asm} CONTENT
"\t.section .sonvar.typelib,\"a\"\n\t.balign 4\n\t.incbin \"${E_TLB}\"\n\t.section .note.GNU-stack,\"\",@progbits\n")
  set_source_files_properties(${asm} PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${E_TLB})
  target_sources(${target} PRIVATE ${asm})
  if(E_DEPENDS)
    add_dependencies(${target} ${E_DEPENDS})
  endif()
endfunction()
