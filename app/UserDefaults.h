#pragma once
// The user's settings: key=value lines. Starting values come from the
// resource "UserDefaults"; what the program writes goes to the user's file
// under $XDG_CONFIG_HOME (or ~/.config).
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace OrvaneConverter {

class UserDefaults {
 public:
  // An empty user file path: the user's configuration folder.
  explicit UserDefaults(std::string userFile = std::string());
  static std::string DefaultUserFile();

  // Registration values, used when the user file has none.
  void registerDefaults(const std::map<std::string, std::string>& values);
  // Reads the resource "UserDefaults" as registration values; a missing one registers nothing.
  void registerResourceDefaults();

  std::optional<std::string> get(const std::string& key) const;
  std::string getString(const std::string& key) const { return get(key).value_or(std::string()); }
  // The value as a number; none when absent or not a number.
  std::optional<double> getNumber(const std::string& key) const;
  // Stores the value and writes the user file: a new file renamed over the old
  // one, so a write that fails midway leaves the file as it was.
  void set(const std::string& key, const std::string& value);
  void remove(const std::string& key);

  static std::map<std::string, std::string> Parse(const std::string& text);

 private:
  // False when the user file could not be replaced.
  bool save() const;

  std::string userFile_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> registered_;
  std::map<std::string, std::string> values_;
};

// Makes the process's application facts (GetAppInfo) from the settings'
// product domain and support contact.
void InstallAppInfo(const UserDefaults& defaults);

}  // namespace OrvaneConverter
