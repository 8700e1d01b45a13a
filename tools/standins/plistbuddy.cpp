// Linux stand-in for the system's property-list tool, reading only:
//   PlistBuddy -c "Print :KEY[:KEY...]" FILE
// Prints the value (exit 0), or fails with exit 1 when the file cannot be read or the entry does
// not exist. XML and binary property lists are read with libplist.

#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

int usage() {
  std::fputs("usage: PlistBuddy -c \"Print :KEY\" FILE\n", stderr);
  return 2;
}

void print_value(plist_t node, int indent, std::string& out) {
  const std::string pad(static_cast<size_t>(indent) * 4, ' ');
  switch (plist_get_node_type(node)) {
    case PLIST_STRING:
    case PLIST_KEY: {
      char* value = nullptr;
      plist_get_string_val(node, &value);
      out += value != nullptr ? value : "";
      std::free(value);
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
      char* value = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &value, &length);
      out.append(value != nullptr ? value : "", static_cast<size_t>(length));
      std::free(value);
      break;
    }
    case PLIST_DICT: {
      out += "Dict {\n";
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      while (true) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (item == nullptr) break;
        out += pad + "    " + key + " = ";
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "-c") return usage();
  std::string_view command = argv[2];
  const std::string file = argv[3];
  if (!command.starts_with("Print")) {
    std::fprintf(stderr, "Unrecognized Command\n");
    return 1;
  }
  std::string_view entry = command.substr(5);
  while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);

  std::ifstream in(file, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  const std::string bytes = data.str();
  plist_t root = nullptr;
  if (in && !bytes.empty()) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) {
    std::fprintf(stderr, "Error Reading File: %s\n", file.c_str());
    return 1;
  }

  plist_t node = root;
  std::string_view rest = entry;
  if (rest.starts_with(":")) rest.remove_prefix(1);
  while (node != nullptr && !rest.empty()) {
    auto colon = rest.find(':');
    std::string key(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (plist_get_node_type(node) == PLIST_DICT) {
      node = plist_dict_get_item(node, key.c_str());
    } else if (plist_get_node_type(node) == PLIST_ARRAY && !key.empty() &&
               key.find_first_not_of("0123456789") == std::string::npos) {
      node = plist_array_get_item(node, static_cast<uint32_t>(std::strtoul(key.c_str(), nullptr, 10)));
    } else {
      node = nullptr;
    }
  }
  if (node == nullptr) {
    std::fprintf(stderr, "Print: Entry, \"%s\", Does Not Exist\n", std::string(entry).c_str());
    plist_free(root);
    return 1;
  }
  std::string out;
  print_value(node, 0, out);
  std::printf("%s\n", out.c_str());
  plist_free(root);
  return 0;
}
