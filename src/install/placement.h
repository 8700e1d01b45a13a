#pragma once

// The shape every placement shares (plug-ins, content, the factory library). A placement opens
// the folders it changes, notes its targets and those folders in the install's journal
// ("begun"), and each target just before the new copy takes its name ("reaching"); when every
// target holds its new copy it answers what it placed, with what it replaced still kept aside
// under private names. The install then notes the record it is about to write ("placed"), writes
// it, and finishes the work: the kept copies go.
//
// A placement never cleans up after a failure itself: the install undoes the work from its
// journal, through the same functions that recovery runs on work that was cut short (see
// install/recovery.h). Each placement's undo and finish below work from the journal's entry,
// what it reached and the folders it holds alone, and each may run any number of times: what is
// already undone or finished is left as it is. Every placement settles the copies it set aside by
// one table (detail::fate_of below), whether it is undone or superseded by a later install or
// uninstall of its product.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "install/journal.h"
#include "install/manifest.h"

namespace hub::install {

// What a placement put in place.
struct Placed {
  std::vector<std::string> files;  // content: the full paths of the placed files
  std::vector<Bundle> bundles;     // plug-ins: the placed bundles
  bool drop_previous = false;      // the factory library: the replaced library may go
};

// A copy that a piece of work had set aside and that stays under its private name: the name it
// would go back to is held by something else now (an undo never takes that away, nor the copy it
// kept), or it was left for the user to look at. What was set aside is the user's; it is never
// deleted unless the work finished as it meant to.
struct KeptAside {
  std::filesystem::path copy;  // where the copy is, its whole path
  std::string said;            // the sentence that says where it is and why it stays, for the log
                               // and for an install's answer
  int error = 0;               // the system's error number that kept it there, when there is one
};

// What undoing or finishing a piece of work came to: done, or it must wait for a later run,
// because something it needs cannot be reached or changed now (`waits_for` says what and why).
// Either way `kept` lists the copies it left aside for good.
struct Completion {
  std::optional<std::string> waits_for;
  int error = 0;  // the system's error number behind the wait, when there is one
  std::vector<KeptAside> kept;

  bool done() const { return !waits_for; }
  static Completion waiting(std::string why, int error = 0) { return Completion{std::move(why), error, {}}; }

  // This, then what `next()` comes to, but only once this is done: a step that waits stops
  // everything after it.
  template <typename Next>
  Completion and_then(Next&& next) const {
    if (!done()) return *this;
    Completion then = next();
    then.kept.insert(then.kept.begin(), kept.begin(), kept.end());
    return then;
  }

  // Adds what another, independent piece of work came to: the first wait stays the one answered.
  void add(Completion other) {
    if (done() && !other.done()) {
      waits_for = std::move(other.waits_for);
      error = other.error;
    }
    kept.insert(kept.end(), std::make_move_iterator(other.kept.begin()), std::make_move_iterator(other.kept.end()));
  }
};

// Writes the sentence of each copy that `outcome` kept aside to the log.
void log_kept(const Completion& outcome);

// Notes `record` in `journal` as the one about to be written, once everything placed is on the
// disk; the answer is the record.
Result<Installed> settle(Journal& journal, const Placed& placed, Installed record);

namespace detail {

// What lies at `name` in `dir`, never following a link.
std::optional<struct stat> look_at(int dir, const std::string& name);

// Whether `name` in `dir` is the copy the work noted for target `index` when it reached it, as it
// was then: an entry handed the same number since, or the copy once someone changed it, is not
// (see is_copy_at).
bool holds_noted_copy(int dir, const std::string& name, const Reached& reached, size_t index);

// Moves the folder `name` in `dir`, when it is the copy the work noted for target `index`, to the
// work's private name `aside` in one step, from where it is taken away; shown as `shown` when it
// waits. A folder is never taken away at its target: half removed there, it would no longer be
// known as the work's copy, and would stay for good as if it were the user's. Waits when the copy
// cannot be moved.
Completion move_noted_copy(int dir, const std::string& name, const Reached& reached, size_t index,
                           const std::string& aside, const std::filesystem::path& shown);

// Takes away `name` in `dir` (a file, or a folder with everything in it) when it is there and
// belongs to the user or root: what another account put at a private name is not the Hub's, and
// is left alone. Waits, naming `shown`, when it cannot.
Completion take_away(int dir, const std::string& name, const std::filesystem::path& shown);

// What became of the product's record since a piece of work began: the record it began from
// (the work is undone), another record (the product installed again since, at the work's names or
// elsewhere), or none (the product uninstalled since).
enum class Since { unchanged, recorded, uninstalled };
Since since_work(const JournalEntry& entry, const std::optional<Installed>& now);

// Who holds a name that the work touched, once the work's own copy has gone from it: nothing; the
// copy the product's record names now (recorded at this very path, the user's, and for a plug-in
// carrying the recorded identifier); or anything else (an entry of the user's that the record does
// not name, another account's entry, a link).
enum class Holder { nothing, recorded, other };

// Who holds `name` in `dir` now, the product's record having changed `since` the work began:
// `recorded` says whether an entry of the user's there is the copy that the record names now. It is
// asked only where the table below depends on it.
Holder holder_at(int dir, const std::string& name, Since since,
                 const std::function<bool(const struct stat&)>& recorded);

// What becomes of a copy that the work set aside, by the one rule that every placement follows:
//
//   since \ holder   nothing        recorded       other
//   unchanged        back           kept           kept
//   recorded         back           goes           kept
//   uninstalled      uninstalled    uninstalled    uninstalled
//
// back: the copy goes back to its name (and is kept should that name be taken meanwhile); kept:
// it stays under its private name, said in the log, and its journal stays to name it; goes: it
// goes, as a finish lets it go; uninstalled: of the copy, what an uninstall of the record the work
// began from removes goes (the recorded files, a bundle with the recorded identifier), and anything
// else of the user's in it goes back to its name where that is free, and is kept otherwise.
enum class Fate { back, kept, goes, uninstalled };
Fate fate_of(Since since, Holder holder);

// One name that a piece of work touched: the target `name` in the open folder `dir`, the private
// name `aside` of the copy the work set aside for it, and the target's whole path `shown`.
struct Touched {
  int dir;
  std::string name;
  std::string aside;
  std::filesystem::path shown;

  std::filesystem::path copy() const { return shown.parent_path() / aside; }
};

// Removes of the copy at `touched.aside` what an uninstall of the record the work began from
// removes; answers whether anything of the user's stays in it (`remains`), or a wait.
using UninstallAside = std::function<Completion(const Touched& touched, bool& remains)>;

// Settles the copy set aside for `touched` by fate_of(since, holder); the work's own copies must
// have gone already. Nothing at the private name, or an entry there that is not the user's or
// root's, is left as it is.
Completion settle_aside(const Touched& touched, Since since, Holder holder, const UninstallAside& uninstall);

// The copy set aside for `touched` stays where it is: the answer that says so, naming what holds
// the name now.
Completion keep_aside(const Touched& touched, int error = 0);

// The refusal of work whose name `name` in `dir` (shown as the whole path `shown`) was taken while
// it ran, by whom it says; `so` says what could not be done ("the earlier copy of Kavro.vst3 could
// not be set aside"), and `instead` what else the user can do. A private name of the work's own is
// another the next try, so that try is the way on; a target's name keeps its new holder, which only
// its owner can take away. Of kind untrusted when another account took the name.
enum class Taken { private_name, target };
HubError name_taken(int dir, const std::string& name, const std::filesystem::path& shown, std::string_view so,
                    std::string_view instead = {}, Taken taken = Taken::private_name);

// Puts what waited aside at `aside` back at `name` (shown as `shown`), when it is there and
// belongs to the user or root. When something else holds the name now (a later install of the
// product, the user, another account), neither is touched: the copy stays at `aside` and is
// answered in `kept` (see keep_aside). Waits when the rename fails otherwise.
Completion put_back(int dir, const std::string& aside, const std::string& name, const std::filesystem::path& shown);

}  // namespace detail

}  // namespace hub::install
