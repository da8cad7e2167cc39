# The preview picture of a run: plain grids in, PNG bytes out. Qt's painter
# draws it offscreen, so only the GUI module is needed, not the widgets.
find_package(Qt6 REQUIRED COMPONENTS Gui)
add_library(vellara_preview STATIC ${CMAKE_CURRENT_LIST_DIR}/preview.cpp)
target_include_directories(vellara_preview PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vellara_preview PUBLIC vellara_grid PRIVATE Qt6::Gui vellara_options)
target_compile_features(vellara_preview PUBLIC cxx_std_20)
