#pragma once

#include "bridge/resources.h"
#include "platform/platform.h"

namespace commands {

// An RGBA image lent to a page (image_* commands, app_default_window_icon, tray icons).
class ImageResource final : public bridge::Resource {
  public:
    explicit ImageResource(platform::Image image) : image(std::move(image)) {}
    platform::Image image;
};

} // namespace commands
