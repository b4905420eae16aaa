# Windows side of the filter: pcxflt.dll exports exactly the four entry points
# by name (pcxflt.def) and imports the kernel by ordinal (imgkernel_ordinal).
set(PCXFLT_DEF ${PROJECT_SOURCE_DIR}/Common/Pcx/pcxflt.def)
target_sources(pcxflt PRIVATE ${PCXFLT_DEF})
set_target_properties(pcxflt PROPERTIES PREFIX "" LINK_DEPENDS ${PCXFLT_DEF})
target_link_libraries(pcxflt PRIVATE imgkernel_ordinal)
target_link_options(pcxflt PRIVATE -Wl,--no-undefined)
