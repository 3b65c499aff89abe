# Overlays and status controls of the plot: cursors, trigger symbol, zoom box,
# scroll bar, LED and readout bar.
target_sources(morvak-display PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/scrollbar_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trigsymbol_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zoombox_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cursors_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/overlay_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trigsymbol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/readout_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cursors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zoombox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/readout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scrollbar.cpp)
