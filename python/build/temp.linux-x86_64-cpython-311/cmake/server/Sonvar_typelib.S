	.section .sonvar.typelib,"a"
	.balign 4
	.incbin "/work/wt/docs/python/build/temp.linux-x86_64-cpython-311/cmake/Sonvar.tlb"
	.section .note.GNU-stack,"",@progbits
