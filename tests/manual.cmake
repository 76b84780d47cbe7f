# The user manuals and the version history page: shared structure in every
# language, every remote-control address documented, theme colour hooks.
add_test(NAME manual_anchors
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/manual_check.py
                 ${CMAKE_SOURCE_DIR}/ui/public
                 ${CMAKE_CURRENT_SOURCE_DIR}/manual_remote_paths.txt)
