# Tests of the plot's overlays and status controls.
morvak_add_gtest(NAME display_controls_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/scrollbar_model_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/trigsymbol_model_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zoombox_model_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cursors_model_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/trigsymbol_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readout_layout_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/overlay_graph_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/statusbar_controls_test.cpp
  LIBS morvak-display morvak_qt_env_display
  LABELS gui)
