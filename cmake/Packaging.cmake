# The Debian package. In a release build tree, after building the program:
#   cmake --build build/release --target tarnwick
#   (cd build/release && cpack -G DEB)
# makes tarnwick_<version>_<arch>.deb: the executable in /usr/bin, its
# web-process extension in /usr/lib/tarnwick/web-extensions, the desktop
# entry, the icons in the hicolor theme, the polkit action, and the
# dependencies dpkg-shlibdeps finds plus a font for the program's Traditional
# Chinese texts.
#
# Of the configuration's packaging values only the icon list means something
# here: its PNG files become the hicolor icons (the .icns and .ico files are
# for other systems). No RPM is made, so the RPM release is unused.

if(NOT TARGET tarnwick)
  return()
endif()

include(GNUInstallDirs)

# cpack installs what is built and builds nothing itself, so that packaging a
# tree where only the program was built does not build every test first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(TARNWICK_PACKAGE_NAME tarnwick)
# A reserved domain until the builder names a real address.
set(TARNWICK_PACKAGE_MAINTAINER "Tarnwick developers <desktop@tarnwick.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The web-process extension, where the installed program looks for it: in
# lib/tarnwick/web-extensions beside its own bin/ (shell/web_process_marker.h).
install(TARGETS tarnwick_web_process LIBRARY DESTINATION lib/tarnwick/web-extensions
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CMAKE_SOURCE_DIR}/data/tarnwick.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/data/polkit/app.quorvane.desktop.policy
        DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)

# icons/<w>x<h>.png is the icon of that size, icons/<w>x<h>@<n>x.png the same
# size drawn at n times the pixels, which the hicolor theme keeps under
# <w>x<h>@<n>.
file(GLOB icon_files ${CMAKE_SOURCE_DIR}/icons/*.png)
foreach(icon ${icon_files})
  get_filename_component(icon_name ${icon} NAME)
  if(NOT icon_name MATCHES "^([0-9]+x[0-9]+)(@([0-9]+)x)?\\.png$")
    message(FATAL_ERROR "icons/${icon_name}: expected <width>x<height>[@<scale>x].png")
  endif()
  set(icon_folder ${CMAKE_MATCH_1})
  if(CMAKE_MATCH_3)
    string(APPEND icon_folder "@${CMAKE_MATCH_3}")
  endif()
  install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${icon_folder}/apps
          RENAME ${TARNWICK_PACKAGE_NAME}.png)
endforeach()

# Debian wants a copyright file and a changelog in the package's doc folder.
set(package_doc ${CMAKE_BINARY_DIR}/package-doc)
file(MAKE_DIRECTORY ${package_doc})
configure_file(${CMAKE_SOURCE_DIR}/data/package/copyright ${package_doc}/copyright COPYONLY)
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${package_doc}/changelog
     "${TARNWICK_PACKAGE_NAME} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${PROJECT_VERSION}.\n\n"
     " -- ${TARNWICK_PACKAGE_MAINTAINER}  ${changelog_date}\n")
execute_process(COMMAND gzip -9nf ${package_doc}/changelog RESULT_VARIABLE gzip_failed)
if(gzip_failed)
  message(FATAL_ERROR "gzip could not compress the package's changelog")
endif()
install(FILES ${package_doc}/copyright ${package_doc}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TARNWICK_PACKAGE_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TARNWICK_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TARNWICK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "vault desktop program with an SSH agent")
# One line of the control file's description each.
set(CPACK_PACKAGE_DESCRIPTION
    "Tarnwick keeps the keys of an unlocked vault in an SSH agent on"
    "~/.tarnwick/agent.sock, locks the vault when the screen locks or the"
    "machine sleeps, asks before a key marked for confirmation signs, and"
    "writes the files that let the SSH client use the vault's hosts.")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program's texts are Traditional Chinese; apt takes the first font, which
# draws the Traditional forms, and the second, 5 MB instead of 91 MB, also
# covers every character.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-cjk | fonts-wqy-microhei")
# WebKit runs the page in its sandbox only when both are there; without them
# the program still works and says on standard error that the page runs
# unsandboxed.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bubblewrap, xdg-dbus-proxy")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
