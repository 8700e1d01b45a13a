#include "property_list.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace standins {
namespace {

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// The binary format ("bplist00"): objects one after another, then a table of their offsets, then
// a 32-byte trailer that gives the widths of offsets and of object references, the number of
// objects, the top object and where the table is. An object starts with a marker byte: the type
// in the high four bits, a count in the low four, or 15 and the count as an integer object after
// it. Containers hold references (indexes into the offset table); a dictionary holds its keys'
// references, then its values'.
class BinaryList {
 public:
  static std::optional<BinaryList> open(std::string_view data) {
    constexpr size_t kTrailer = 32, kHeader = 8;
    if (data.size() < kHeader + kTrailer) return std::nullopt;
    BinaryList list(data);
    const size_t trailer = data.size() - kTrailer;
    list.offset_size_ = static_cast<uint8_t>(data[trailer + 6]);
    list.ref_size_ = static_cast<uint8_t>(data[trailer + 7]);
    if (list.offset_size_ < 1 || list.offset_size_ > 8 || list.ref_size_ < 1 || list.ref_size_ > 8) return std::nullopt;
    list.count_ = list.number(trailer + 8, 8);
    list.top_ = list.number(trailer + 16, 8);
    list.table_ = list.number(trailer + 24, 8);
    if (list.count_ == 0 || list.top_ >= list.count_ || list.table_ < kHeader || list.table_ >= trailer ||
        list.count_ > (trailer - list.table_) / list.offset_size_) {
      return std::nullopt;
    }
    return list;
  }

  // Whether the values reachable from the top object are safe to hand to libplist (see the
  // header): every object is walked once, depth first, keeping for each its height and what it
  // unfolds into once every use of a shared object is counted.
  bool safe() const {
    enum class Seen : uint8_t { no, on_path, done };
    struct Folded {
      uint64_t height = 0, values = 0, bytes = 0;
    };
    struct Frame {
      uint64_t index;
      size_t refs;  // where the references start
      uint64_t count, next;
      Folded sum;
    };
    std::vector<Seen> seen(count_, Seen::no);
    std::vector<Folded> folded(count_);
    std::vector<Frame> path;

    // Adds a finished child to its parent; false when the parent grows beyond a limit.
    auto fold = [](Folded& parent, const Folded& child) {
      parent.height = std::max(parent.height, child.height + 1);
      parent.values = std::min(parent.values + child.values, kMaxUnfoldedValues + 1);
      parent.bytes = std::min(parent.bytes + child.bytes, kMaxUnfoldedBytes + 1);
      return parent.values <= kMaxUnfoldedValues && parent.bytes <= kMaxUnfoldedBytes;
    };
    // Looks at an object never seen before: a leaf is checked and finished at once, a container
    // goes on the path.
    auto visit = [&](uint64_t index) -> bool {
      auto header = object(index);
      if (!header) return false;
      seen[index] = Seen::on_path;
      if (header->refs_per_item == 0) {
        if (!leaf_is_safe(*header)) return false;
        folded[index] = {1, 1, header->bytes};
        seen[index] = Seen::done;
        return true;
      }
      if (path.size() == kMaxPropertyListDepth) return false;
      path.push_back({index, header->body, header->count * header->refs_per_item, 0, {1, 1, 0}});
      return true;
    };

    if (!visit(top_)) return false;
    while (!path.empty()) {
      Frame& frame = path.back();
      if (frame.next == frame.count) {
        folded[frame.index] = frame.sum;
        seen[frame.index] = Seen::done;
        const Folded finished = frame.sum;
        path.pop_back();
        if (!path.empty() && !fold(path.back().sum, finished)) return false;
        continue;
      }
      const uint64_t child = number(frame.refs + frame.next * ref_size_, ref_size_);
      ++frame.next;
      if (child >= count_ || seen[child] == Seen::on_path) return false;  // libplist refuses cycles too
      if (seen[child] == Seen::done) {
        if (!fold(frame.sum, folded[child])) return false;
        continue;
      }
      const size_t depth = path.size();
      if (!visit(child)) return false;
      if (path.size() == depth && !fold(path.back().sum, folded[child])) return false;
    }
    return folded[top_].height <= kMaxPropertyListDepth;
  }

 private:
  explicit BinaryList(std::string_view data) : data_(data) {}

  struct Header {
    uint8_t type;
    uint64_t count;
    size_t body;  // where the contents or the references start
    uint64_t refs_per_item;
    uint64_t bytes;  // text and data held by the object itself
  };

  uint64_t number(size_t at, size_t width) const {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<uint8_t>(data_[at + i]);
    return value;
  }

  // The object's marker and count, and where its contents lie; none when they do not fit before
  // the offset table.
  std::optional<Header> object(uint64_t index) const {
    const uint64_t offset = number(table_ + index * offset_size_, offset_size_);
    if (offset < 8 || offset >= table_) return std::nullopt;
    const auto marker = static_cast<uint8_t>(data_[offset]);
    Header header{static_cast<uint8_t>(marker & 0xF0), static_cast<uint64_t>(marker & 0x0F),
                  static_cast<size_t>(offset + 1), 0, 0};
    uint64_t unit = 1;  // bytes per counted item
    switch (header.type) {
      case 0x40:  // data
      case 0x50:  // ASCII string
      case 0x70:  // UTF-8 string
        break;
      case 0x60:  // UTF-16 string
        unit = 2;
        break;
      case 0xA0:  // array
      case 0xC0:  // set
        header.refs_per_item = 1;
        unit = ref_size_;
        break;
      case 0xD0:  // dictionary
        header.refs_per_item = 2;
        unit = 2 * uint64_t{ref_size_};
        break;
      default:  // numbers, dates and the like: a few bytes, nothing to look at
        header.count = 0;
        return header;
    }
    if (header.count == 0x0F) {
      if (header.body >= table_) return std::nullopt;
      const auto int_marker = static_cast<uint8_t>(data_[header.body]);
      const size_t width = size_t{1} << (int_marker & 0x0F);
      if ((int_marker & 0xF0) != 0x10 || width > 8 || header.body + 1 + width > table_) return std::nullopt;
      header.count = number(header.body + 1, width);
      header.body += 1 + width;
    }
    if (header.count > (table_ - header.body) / unit) return std::nullopt;
    if (header.refs_per_item == 0) header.bytes = header.count * unit;
    return header;
  }

  bool leaf_is_safe(const Header& header) const {
    const std::string_view body = data_.substr(header.body, static_cast<size_t>(header.bytes));
    if (header.type == 0x50 || header.type == 0x70) return body.find('\0') == std::string_view::npos;
    if (header.type == 0x60) {
      for (size_t i = 0; i + 1 < body.size(); i += 2) {
        if (body[i] == '\0' && body[i + 1] == '\0') return false;
      }
    }
    return true;
  }

  std::string_view data_;
  uint8_t offset_size_ = 0, ref_size_ = 0;
  uint64_t count_ = 0, top_ = 0, table_ = 0;
};

bool is_binary(std::string_view list) {
  return list.starts_with("bplist00");
}

// Depth and strings of the parsed tree, for either format. Keys cannot be read without libplist's
// abort on a zero byte; the checks before parsing cover them.
bool tree_is_safe(plist_t node, size_t depth) {
  if (depth > kMaxPropertyListDepth) return false;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      return text == nullptr || std::memchr(text, '\0', static_cast<size_t>(length)) == nullptr;
    }
    case PLIST_ARRAY:
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        if (!tree_is_safe(plist_array_get_item(node, i), depth + 1)) return false;
      }
      return true;
    case PLIST_DICT: {
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      bool safe = true;
      for (;;) {
        plist_t item = nullptr;
        plist_dict_next_item(node, it, nullptr, &item);
        if (item == nullptr) break;
        if (!tree_is_safe(item, depth + 1)) {
          safe = false;
          break;
        }
      }
      std::free(it);
      return safe;
    }
    default:
      return true;
  }
}

void print_value(plist_t node, size_t indent, std::string& out) {
  const std::string pad(indent * 4, ' ');
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      if (text != nullptr) out.append(text, static_cast<size_t>(length));
      break;
    }
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      out += value != 0 ? "true" : "false";
      break;
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      out += std::to_string(value);
      break;
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      out += std::to_string(value);
      break;
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const char* data = plist_get_data_ptr(node, &length);
      if (data != nullptr) out.append(data, static_cast<size_t>(length));
      break;
    }
    case PLIST_DICT: {
      out += "Dict {\n";
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (item == nullptr) break;
        out += pad + "    " + (key != nullptr ? key : "") + " = ";
        std::free(key);
        print_value(item, indent + 1, out);
        out += "\n";
      }
      std::free(it);
      out += pad + "}";
      break;
    }
    case PLIST_ARRAY: {
      out += "Array {\n";
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        out += pad + "    ";
        print_value(plist_array_get_item(node, i), indent + 1, out);
        out += "\n";
      }
      out += pad + "}";
      break;
    }
    default:
      break;
  }
}

plist_t find(plist_t root, std::string_view entry) {
  plist_t node = root;
  if (entry.starts_with(":")) entry.remove_prefix(1);
  while (node != nullptr && !entry.empty()) {
    const size_t colon = entry.find(':');
    const std::string key(entry.substr(0, colon));
    entry = colon == std::string_view::npos ? std::string_view() : entry.substr(colon + 1);
    if (plist_get_node_type(node) == PLIST_DICT) {
      node = plist_dict_get_item(node, key.c_str());
    } else if (plist_get_node_type(node) == PLIST_ARRAY && !key.empty() && key.size() <= 9 &&
               key.find_first_not_of("0123456789") == std::string::npos) {
      node = plist_array_get_item(node, static_cast<uint32_t>(std::strtoul(key.c_str(), nullptr, 10)));
    } else {
      node = nullptr;
    }
  }
  return node;
}

}  // namespace

tl::expected<std::string, PrintFailure> print_entry(std::string_view list, std::string_view entry) {
  const auto unreadable = tl::unexpected(PrintFailure::unreadable);
  if (list.empty() || list.size() > kMaxPropertyListBytes) return unreadable;
  if (is_binary(list)) {
    auto binary = BinaryList::open(list);
    if (!binary || !binary->safe()) return unreadable;
  } else if (list.find('\0') != std::string_view::npos) {
    // XML has no place for a zero byte; libplist would take it into a key or string.
    return unreadable;
  }
  plist_t parsed = nullptr;
  plist_from_memory(list.data(), static_cast<uint32_t>(list.size()), &parsed);
  const Plist root(parsed);
  if (!root || !tree_is_safe(root.get(), 1)) return unreadable;
  plist_t node = find(root.get(), entry);
  if (node == nullptr) return tl::unexpected(PrintFailure::no_entry);
  std::string out;
  print_value(node, 0, out);
  return out;
}

}  // namespace standins
