# Link dependencies of liboxcan besides liboxio. OXCAN_PC_REQUIRES lists extra pkg-config names for liboxcan.pc.
