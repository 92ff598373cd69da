# What a Windows user downloads, made in the Windows build from ravok.exe and
# ravok-cli.exe: an installer (Debian's makensis: a licence page, a
# Start-menu entry, an uninstaller that Settings > Apps lists) and a plain
# zip of the same files for those who want no installer.
#   build-windows/package/ravok-VERSION-windows-x64-setup.exe
#   build-windows/package/ravok-VERSION-windows-x64.zip

find_program(RAVOK_MAKENSIS makensis)
find_program(RAVOK_MINGW_STRIP x86_64-w64-mingw32-strip)
if(NOT RAVOK_MAKENSIS OR NOT RAVOK_MINGW_STRIP)
    message(STATUS "makensis or the mingw strip not found (Debian packages nsis, "
                   "binutils-mingw-w64-x86-64): no Windows installer")
    return()
endif()

set(RAVOK_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
set(stage ${RAVOK_PACKAGE_DIR}/stage)
set(base ravok-${PROJECT_VERSION}-windows-x64)
set(RAVOK_WINDOWS_INSTALLER ${RAVOK_PACKAGE_DIR}/${base}-setup.exe)
set(RAVOK_WINDOWS_ZIP ${RAVOK_PACKAGE_DIR}/${base}.zip)

# The licence the installer shows and both packages carry: the notice, then
# the GPL, the LGPL (for Qt) and the font's licence.
set(RAVOK_QT_VERSION ${Qt6_VERSION})
configure_file(${PROJECT_SOURCE_DIR}/data/windows/NOTICE.txt.in
               ${RAVOK_PACKAGE_DIR}/NOTICE.txt @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/data/windows/README.txt.in
               ${RAVOK_PACKAGE_DIR}/README.txt @ONLY)
set(licence_parts ${RAVOK_PACKAGE_DIR}/NOTICE.txt)
foreach(part /usr/share/common-licenses/GPL-3 /usr/share/common-licenses/LGPL-3
             /usr/share/doc/fonts-dejavu-core/copyright)
    if(NOT EXISTS ${part})
        message(FATAL_ERROR "${part} not found: the Windows packages need it for their licence")
    endif()
    list(APPEND licence_parts ${part})
endforeach()

add_custom_command(
    OUTPUT ${RAVOK_WINDOWS_INSTALLER} ${RAVOK_WINDOWS_ZIP}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
    COMMAND ${RAVOK_MINGW_STRIP} -o ${stage}/ravok.exe $<TARGET_FILE:ravok>
    COMMAND ${RAVOK_MINGW_STRIP} -o ${stage}/ravok-cli.exe $<TARGET_FILE:ravok-cli>
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${stage}/LICENSE.txt "-DPARTS=${licence_parts}"
            -P ${PROJECT_SOURCE_DIR}/cmake/RavokDosText.cmake
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${stage}/README.txt -DPARTS=${RAVOK_PACKAGE_DIR}/README.txt
            -P ${PROJECT_SOURCE_DIR}/cmake/RavokDosText.cmake
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/data/icons/ravok.ico ${stage}/ravok.ico
    COMMAND ${RAVOK_MAKENSIS} -V2 -NOCD -DVERSION=${PROJECT_VERSION} -DSTAGE=${stage}
            -DOUTFILE=${RAVOK_WINDOWS_INSTALLER} ${PROJECT_SOURCE_DIR}/data/windows/ravok.nsi
    # The zip holds the programs and their papers, not the installer's icon.
    COMMAND ${CMAKE_COMMAND} -E rm -f ${RAVOK_WINDOWS_ZIP}
    COMMAND ${CMAKE_COMMAND} -E chdir ${stage} ${CMAKE_COMMAND} -E tar cf ${RAVOK_WINDOWS_ZIP}
            --format=zip ravok.exe ravok-cli.exe LICENSE.txt README.txt
    DEPENDS ravok ravok-cli ${PROJECT_SOURCE_DIR}/data/windows/ravok.nsi
            ${PROJECT_SOURCE_DIR}/data/icons/ravok.ico ${licence_parts} ${RAVOK_PACKAGE_DIR}/README.txt
            ${PROJECT_SOURCE_DIR}/cmake/RavokDosText.cmake
    COMMENT "Making the Windows installer and zip"
    VERBATIM)
add_custom_target(windows_package ALL
    DEPENDS ${RAVOK_WINDOWS_INSTALLER} ${RAVOK_WINDOWS_ZIP})
