# What `cmake --install` puts on a system, the manual pages it needs built, and
# the Debian package CPack makes of it (scripts/package).

include(GNUInstallDirs)
# The directories an install makes (mkdir still takes the umask off; the
# package's are set again before packing, cmake/RavokPackageModes.cmake).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# ---------------------------------------------------------------- manual pages
# ravok-cli.1 is made from the program's own --help texts, so it lists exactly
# the subcommands and options the program has; ravok.1 is written by hand.
# Debian ships manual pages gzipped; -n leaves the name and time out, so the
# same page gives the same bytes.
string(TIMESTAMP RAVOK_MAN_DATE "%Y-%m-%d" UTC)  # honours SOURCE_DATE_EPOCH
set(RAVOK_MAN_DIR ${PROJECT_BINARY_DIR}/man)
configure_file(${PROJECT_SOURCE_DIR}/data/man/ravok.1.in ${RAVOK_MAN_DIR}/ravok.1 @ONLY)
add_custom_command(
    OUTPUT ${RAVOK_MAN_DIR}/ravok-cli.1
    COMMAND ${PROJECT_SOURCE_DIR}/data/man/cli-manpage.sh $<TARGET_FILE:ravok-cli> ${PROJECT_VERSION}
            ${RAVOK_MAN_DATE} ${PROJECT_SOURCE_DIR}/data/man/ravok-cli-extra.man ${RAVOK_MAN_DIR}/ravok-cli.1
    DEPENDS ravok-cli ${PROJECT_SOURCE_DIR}/data/man/cli-manpage.sh
            ${PROJECT_SOURCE_DIR}/data/man/ravok-cli-extra.man
    COMMENT "Writing the manual page of ravok-cli from its help"
    VERBATIM)
set(RAVOK_MAN_PAGES)
foreach(page ravok.1 ravok-cli.1)
    add_custom_command(
        OUTPUT ${RAVOK_MAN_DIR}/${page}.gz
        COMMAND gzip -9nkf ${RAVOK_MAN_DIR}/${page}
        DEPENDS ${RAVOK_MAN_DIR}/${page}
        VERBATIM)
    list(APPEND RAVOK_MAN_PAGES ${RAVOK_MAN_DIR}/${page}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${RAVOK_MAN_PAGES})

# ---------------------------------------------------------------- package documents
# The copyright in Debian's machine-readable format, and the changelog
# gzipped as Debian ships it (-n: the same bytes from the same text).
set(RAVOK_PACKAGE_MAINTAINER "Ravok developers <ravok@example.org>" CACHE STRING
    "Maintainer field of the Debian package")
set(RAVOK_DEB_RELEASE 1)
set(RAVOK_DEB_VERSION ${PROJECT_VERSION}-${RAVOK_DEB_RELEASE})
string(TIMESTAMP RAVOK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)  # honours SOURCE_DATE_EPOCH
set(RAVOK_DOC_DIR ${PROJECT_BINARY_DIR}/doc)
configure_file(${PROJECT_SOURCE_DIR}/data/debian/changelog.in ${RAVOK_DOC_DIR}/changelog.Debian @ONLY)
add_custom_command(
    OUTPUT ${RAVOK_DOC_DIR}/changelog.Debian.gz
    COMMAND gzip -9nkf ${RAVOK_DOC_DIR}/changelog.Debian
    DEPENDS ${RAVOK_DOC_DIR}/changelog.Debian
    VERBATIM)
add_custom_target(package_documents ALL DEPENDS ${RAVOK_DOC_DIR}/changelog.Debian.gz)

# ---------------------------------------------------------------- shell completion
# Written by ravok-cli itself from its option definitions, so that they list
# what its help lists.
set(RAVOK_COMPLETION_DIR ${PROJECT_BINARY_DIR}/completion)
set(RAVOK_COMPLETIONS)
foreach(shell bash zsh fish)
    add_custom_command(
        OUTPUT ${RAVOK_COMPLETION_DIR}/ravok-cli.${shell}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${RAVOK_COMPLETION_DIR}
        COMMAND $<TARGET_FILE:ravok-cli> completion ${shell} > ${RAVOK_COMPLETION_DIR}/ravok-cli.${shell}
        DEPENDS ravok-cli
        COMMENT "Writing the ${shell} completion of ravok-cli"
        VERBATIM)
    list(APPEND RAVOK_COMPLETIONS ${RAVOK_COMPLETION_DIR}/ravok-cli.${shell})
endforeach()
add_custom_target(shell_completions ALL DEPENDS ${RAVOK_COMPLETIONS})

# ---------------------------------------------------------------- install
install(TARGETS ravok ravok-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (the package's) also drops the compiler's notes, as
# Debian's own strip does.
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
        foreach(program ravok ravok-cli)
            execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\"
                            COMMAND_ERROR_IS_FATAL ANY)
        endforeach()
    endif()")
install(FILES ${PROJECT_SOURCE_DIR}/data/debian/copyright ${RAVOK_DOC_DIR}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/data/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ravok)
install(FILES ${PROJECT_SOURCE_DIR}/data/ravok.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
set(RAVOK_ICON_DIR ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES ${PROJECT_SOURCE_DIR}/data/icons/ravok.svg DESTINATION ${RAVOK_ICON_DIR}/scalable/apps)
# The PNG renderings too, for desktops that cannot draw SVG.
foreach(png ${RAVOK_ICON_PNGS})
    string(REGEX REPLACE ".*ravok-([0-9]+)\\.png$" "\\1" size ${png})
    install(FILES ${png} DESTINATION ${RAVOK_ICON_DIR}/${size}x${size}/apps RENAME ravok.png)
endforeach()
install(FILES ${RAVOK_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Where Debian's bash-completion, zsh and fish look for a program's completion.
install(FILES ${RAVOK_COMPLETION_DIR}/ravok-cli.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ravok-cli)
install(FILES ${RAVOK_COMPLETION_DIR}/ravok-cli.zsh
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions RENAME _ravok-cli)
install(FILES ${RAVOK_COMPLETION_DIR}/ravok-cli.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# ---------------------------------------------------------------- package
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ravok)
set(CPACK_PACKAGE_VENDOR "Ravok developers")
set(CPACK_PACKAGE_CONTACT ${RAVOK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${RAVOK_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# CPack puts the summary (the project's description) on the first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Ravok lists every baud rate that the SCR, prescaler (N, M) and divisor (DLL)
registers of a UART reach from a 48 MHz reference clock, composes the 32-bit
baud code word the serial driver takes for a picked setting, and runs a short
output test on a serial port. ravok is the desktop window; ravok-cli gives the
same answers in a terminal or a script.")
# The shared libraries the binaries link (Qt 6 and the C++ runtime), as
# dpkg-shlibdeps finds them. The Qt platform plugins are loaded at run time,
# so it cannot see them; without one the window does not open at all.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS qt6-qpa-plugins)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# The same bytes from the same commit: every time in the package (its files,
# its control files, the archive members) the last commit's. cpack takes
# SOURCE_DATE_EPOCH from its own environment, which this file sets. (The
# modes of the control files and archive members cpack makes itself follow
# its umask: scripts/package runs it under 022, as Debian's builders do.)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/RavokPackageModes.cmake)
if(RAVOK_SOURCE_DATE_EPOCH)
    file(WRITE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake
         "set(ENV{SOURCE_DATE_EPOCH} ${RAVOK_SOURCE_DATE_EPOCH})\n")
    set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
endif()
include(CPack)
