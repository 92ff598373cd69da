# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) between installing the package's
# files into its staging directory and packing them: every directory of the
# package readable and searchable by everyone. mkdir honours the umask, so
# under a strict one an install leaves them 0700 whatever it asks for.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(entry ${entries})
    if(IS_DIRECTORY ${entry} AND NOT IS_SYMLINK ${entry})
        file(CHMOD ${entry} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
             GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
endforeach()
