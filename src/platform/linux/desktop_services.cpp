/*
 * Builds the desktop services (Secret Service keychain, GTK folder picker and desktop opener),
 * each uniquely owned.
 */
#include "platform/linux/linux_platform.h"

namespace hub::platform::linux_impl {

DesktopServices make_desktop_services() {
  return DesktopServices{std::make_unique<SecretServiceKeychain>(), std::make_unique<GtkFolderPicker>(),
                         std::make_unique<DesktopOpener>()};
}

}  // namespace hub::platform::linux_impl
