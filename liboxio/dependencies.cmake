# Link dependencies of liboxio. OXIO_PC_REQUIRES lists the pkg-config names for liboxio.pc.
set(OXIO_PC_REQUIRES "")
