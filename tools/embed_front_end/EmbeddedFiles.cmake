# tarnwick_embedded_files(<target> <dist_dir>): a static library that defines
# tarnwick::shell::embedded_front_end() (shell/embedded_front_end.h) over
# every file of <dist_dir>, Brotli-compressed, with the CSP hash sources of its
# scripts and pages. Regenerated when a file there changes, appears or goes.
function(tarnwick_embedded_files target dist_dir)
  get_filename_component(dist "${dist_dir}" ABSOLUTE)
  file(GLOB_RECURSE dist_files CONFIGURE_DEPENDS "${dist}/*")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_files.cc")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND embed_front_end "${dist}" "${out}"
    DEPENDS embed_front_end ${dist_files}
    COMMENT "Embedding the front end of ${dist}"
    VERBATIM)
  add_library(${target} STATIC "${out}")
  target_link_libraries(${target} PUBLIC tarnwick_shell PRIVATE tarnwick_warnings)
endfunction()

# tarnwick_embedded_icon(<target> <png> <width> <height>): a static library that
# defines tarnwick::app::default_window_icon() (app/app_context.h), the PNG
# decoded at build time into RGBA rows.
function(tarnwick_embedded_icon target png width height)
  get_filename_component(png_path "${png}" ABSOLUTE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_icon.cc")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND embed_icon "${png_path}" ${width} ${height} "${out}"
    DEPENDS embed_icon "${png_path}"
    COMMENT "Decoding the window icon ${png_path}"
    VERBATIM)
  add_library(${target} STATIC "${out}")
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE tarnwick_warnings)
endfunction()
