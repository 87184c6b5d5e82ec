#pragma once

// The table through which the fake widget library (a separate shared object) keeps its widgets
// in the host's world. The library finds it among the host's functions as "simhost_widget_bridge".

#include <cstdint>

#include "xplm_abi.h"

extern "C" struct simhost_WidgetBridge {
    int version;  // simhost_widget_bridge_version
    void* (*create)(int left, int top, int right, int bottom, int visible, const char* descriptor, int is_root,
                    void* container, int widget_class);
    void (*show)(void* widget);
    void (*hide)(void* widget);
    int (*is_visible)(void* widget);
    int (*get_descriptor)(void* widget, char* out, int max_length);
    void (*set_descriptor)(void* widget, const char* descriptor);
    void (*set_property)(void* widget, int property, std::intptr_t value);
    std::intptr_t (*get_property)(void* widget, int property, int* out_exists);
    void (*add_callback)(void* widget, simhost::WidgetFn callback);
    void* (*set_keyboard_focus)(void* widget);
    void (*bring_root_to_front)(void* widget);
    void (*get_geometry)(void* widget, int* left, int* top, int* right, int* bottom);
    void (*destroy)(void* widget, int destroy_children);
};

inline constexpr int simhost_widget_bridge_version = 1;
