/*
 * Reads and writes one text value under the current user's Run key. Reading asks for type and size
 * first and fetches the data only when the type is text; writing stores a plain string and reports
 * success as a bool. Registry failures come back as result values, not exceptions.
 */
#ifdef _WIN32
#include <windows.h>

#include "engine/sys/autostart.hpp"
#include "engine/sys/win_text.hpp"

namespace brindo::os {
namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

}  // namespace

StoredValue read_run_value(const std::string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) !=
        ERROR_SUCCESS) {
        return {StoredValue::unreadable, {}};
    }
    DWORD type = 0;
    DWORD size = 0;
    const std::wstring wname = widen(name);
    LONG rc = RegQueryValueExW(key, wname.c_str(), nullptr, &type, nullptr, &size);
    StoredValue result;
    if (rc == ERROR_FILE_NOT_FOUND) {
        result = {StoredValue::absent, {}};
    } else if (rc != ERROR_SUCCESS) {
        result = {StoredValue::unreadable, {}};
    } else if (type != REG_SZ && type != REG_EXPAND_SZ) {
        result = {StoredValue::not_text, {}};
    } else {
        // The size is in bytes, and stored text need not end in a null. The extra character keeps
        // the buffer terminated either way.
        std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
        rc = RegQueryValueExW(key, wname.c_str(), nullptr, &type,
                              reinterpret_cast<BYTE*>(data.data()), &size);
        if (rc != ERROR_SUCCESS) {
            result = {StoredValue::unreadable, {}};
        } else {
            // Cuts at the first null, so a stored terminator does not become text: 8 bytes holding
            // "abc" and a null give length 3.
            data.resize(wcsnlen(data.c_str(), size / sizeof(wchar_t)));
            result = {StoredValue::holds_text, narrow(data)};
        }
    }
    RegCloseKey(key);
    return result;
}

bool write_run_value(const std::string& name, const std::string& data) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) !=
        ERROR_SUCCESS) {
        return false;
    }
    const std::wstring wdata = widen(data);
    // The registry wants the length in bytes with the terminator counted: "abc" is (3 + 1) * 2 =
    // 8.
    const LONG rc = RegSetValueExW(key, widen(name).c_str(), 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(wdata.c_str()),
                                   static_cast<DWORD>((wdata.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

void ignore_broken_pipes() {}

}  // namespace brindo::os
#endif
