#pragma once

// Private to the settings module.

#include <mutex>

namespace hub::settings::detail {

// Serialises every save of settings.json and every publication of locations.json in this process:
// each target has one temporary name per process, so two writers at once would tear it. Held
// across a load-change-save, so concurrent changes never lose one another, and across the reads
// of a publication, so the last publication always names the last saved folders.
std::mutex& save_lock();

}  // namespace hub::settings::detail
