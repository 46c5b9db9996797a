/*
 * Keeps keyring entries in a map and lets a test make opening, reading, writing or removing fail.
 * Opening gives an entry that refers back to the keyring, so entries opened for the same service
 * and user see the same text. The public fields are both the controls and the record: a test sets
 * them before or between calls and reads the counters afterwards. Nothing here locks.
 */
#pragma once
// An in-memory keyring for the cases the Secret Service cannot be made to
// show on demand: locked, refusing writes, unreachable.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sidecar/keyring.h"

namespace quorvane::sidecar::testing {

class FakeKeyring : public secrets::Keyring {
 public:
  using Key = std::pair<std::string, std::string>;

  std::map<Key, std::string> items;
  std::optional<std::string> open_error;             // every open fails
  std::map<Key, secrets::KeyringError> read_errors;  // reads of one entry fail
  std::optional<std::string> write_error;            // every write fails
  std::optional<std::string> remove_error;           // every delete fails
  // Counted on entry, before any scripted error is looked at, so failed attempts count too. A
  // value of 0 proves that no call was made.
  int opens = 0, reads = 0, writes = 0, removes = 0;

  Result<std::unique_ptr<secrets::KeyringEntry>, std::string> open(std::string_view service,
                                                                   std::string_view user) override {
    ++opens;
    if (open_error) return err(*open_error);
    return std::unique_ptr<secrets::KeyringEntry>(
        std::make_unique<Entry>(*this, Key{std::string(service), std::string(user)}));
  }

 private:
  class Entry : public secrets::KeyringEntry {
   public:
    Entry(FakeKeyring& owner, Key key) : owner_(owner), key_(std::move(key)) {}
    Result<std::string, secrets::KeyringError> read() override {
      ++owner_.reads;
      // A scripted error wins over a stored value, so an entry can exist and still be unreadable.
      if (auto e = owner_.read_errors.find(key_); e != owner_.read_errors.end()) {
        return err(e->second);
      }
      auto it = owner_.items.find(key_);
      if (it == owner_.items.end()) return err(secrets::KeyringError::missing());
      return it->second;
    }
    Result<void, secrets::KeyringError> write(std::string_view text) override {
      ++owner_.writes;
      if (owner_.write_error) return err(secrets::KeyringError::other(*owner_.write_error));
      owner_.items[key_] = std::string(text);
      return ok();
    }
    Result<void, secrets::KeyringError> remove() override {
      ++owner_.removes;
      if (owner_.remove_error) return err(secrets::KeyringError::other(*owner_.remove_error));
      // Removing an absent entry reports it as missing, the same error a read gives.
      if (owner_.items.erase(key_) == 0) return err(secrets::KeyringError::missing());
      return ok();
    }

   private:
    // A plain reference: the keyring must outlive the entries it opened.
    FakeKeyring& owner_;
    Key key_;
  };
};

}  // namespace quorvane::sidecar::testing
