// The registrar: reads a registry script whole into a tree, then writes or removes what it names.
//
// The scripts are ATL's: roots (HKCR, HKCU, HKLM, HKU, HKCC) holding keys; a key is an optional
// flag (NoRemove, ForceRemove, Delete), a name, an optional default value `= s 'text'` and an
// optional body in braces of subkeys and named values `val Name = s 'text'` (types s, e and d).
// Names and texts are words between white space or quoted with ' ('' for a quote inside); braces and
// = stand alone between white space. %NAME% stands for a
// replacement and %% for a percent sign; replacements are made after the text has been cut into
// words, so that what they insert can never change the script's structure.
//
// Registration: a ForceRemove key is deleted with its subkeys and made again, a Delete key is
// deleted, every other key is opened or made; the values are written. Unregistration: a
// ForceRemove key goes with its subkeys; a NoRemove key stays while its body is unregistered; any
// other key goes once its body is unregistered, unless it still has subkeys that the script does
// not name. Named values go.
#include "platform/registrar.h"

#include <new>

// Declared by the platform's headers, missing from the toolchain's; its import library has them.
extern "C" {
// C linkage and WINAPI make these declarations match the names in the import library. Both work on
// the current user's registration, where RegisterTypeLib and UnRegisterTypeLib work on the
// machine's.
HRESULT WINAPI RegisterTypeLibForUser(ITypeLib* ptlib, OLECHAR* szFullPath, OLECHAR* szHelpDir);
HRESULT WINAPI UnRegisterTypeLibForUser(REFGUID libID, WORD wMajorVerNum, WORD wMinorVerNum, LCID lcid,
                                        SYSKIND syskind);
}

namespace {

// Keys and named values share these nodes, across all the roots of a script. The 129th makes
// NewNode answer -1 and the script is refused as a syntax error. The count also bounds the
// recursion, since each nested body belongs to a key with a node of its own.
constexpr size_t kMaxNodes = 128;
// Counted in WCHARs, with the terminator of each stored string and the text that replacements
// insert.
constexpr size_t kPoolChars = 1u << 16;
constexpr DWORD kMaxPathChars = 32768;          // the longest path that Windows' wide calls take
const HRESULT kSyntaxError = DISP_E_EXCEPTION;  // ATL's answer to a script it cannot read

// Memory from the process heap, freed with the owner.
template <class T>
class HeapArray {
  public:
    // The memory comes zeroed, and callers lean on that for string terminators. No constructor or
    // destructor of T runs, so T must be a plain type. A failed allocation shows as a null get(),
    // which has to be tested before use.
    explicit HeapArray(size_t count) noexcept
        : m_p(static_cast<T*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, count * sizeof(T)))) {}
    ~HeapArray() {
        if (m_p != nullptr) HeapFree(GetProcessHeap(), 0, m_p);
    }
    // A copy would free the same block twice.
    HeapArray(const HeapArray&) = delete;
    HeapArray& operator=(const HeapArray&) = delete;
    T* get() const noexcept { return m_p; }

  private:
    T* m_p;
};

// Owns one open registry key and closes it on scope exit, so the early returns in Register and
// Unregister leak no handle.
class RegKey {
  public:
    RegKey() noexcept = default;
    ~RegKey() { Close(); }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    void Close() noexcept {
        if (m_h != nullptr) RegCloseKey(m_h);
        m_h = nullptr;
    }
    // Gives the address for a call that opens a key. The key held so far is closed first, because
    // the call overwrites the handle.
    HKEY* Receive() noexcept {
        Close();
        return &m_h;
    }
    HKEY get() const noexcept { return m_h; }

  private:
    HKEY m_h = nullptr;
};

// One entry of the script. Entries are linked by index into Script::nodes: firstChild leads to the
// body, nextSibling to the next entry of the same body, and -1 ends a chain. The name and data
// point into Script::pool, so they live as long as the Script.
struct Node {
    bool isValue;  // a named value; else a key
    bool noRemove;
    bool forceRemove;
    bool deleteKey;
    // Null for everything deeper; those entries work under the handle of the enclosing key, passed
    // down as the parent.
    HKEY root;  // for the keys directly under a root
    const WCHAR* name;
    WCHAR type;  // 0 (no value), 's', 'e' or 'd'
    const WCHAR* data;
    int firstChild;
    int nextSibling;
};

// The parsed script. The nodes hold pointers into the pool of the same object, so a copied Script
// would still point into the first one. The pool alone takes 128 KB, which is why the object is
// made on the heap and not on the stack.
struct Script {
    Node nodes[kMaxNodes];
    size_t nodeCount;
    WCHAR pool[kPoolChars];
    size_t poolUsed;
    int firstRootKey;  // the first key of the first root; roots chain their keys in order
};

enum class Token { end, open, close, equals, word, quoted, bad };

// A recursive-descent parser with one token of lookahead. Next cuts the text into tokens, Parse
// and ParseBody check their order and build the nodes, and Store copies names and data to the
// pool. The registry isn't touched here, so a script with a broken structure is refused before
// anything is written.
class Parser {
  public:
    Parser(const WCHAR* text, const WCHAR* end, const _ATL_REGMAP_ENTRY* entries, Script& script) noexcept
        : m_p(text), m_end(end), m_entries(entries), m_script(script) {}

    HRESULT Parse() noexcept {
        // Points at the slot that takes the next root's first key. A root with an empty body
        // leaves -1 there, and the next root uses the same slot. If HKCR holds keys A and B and
        // HKLM holds C, the slot moves to B's nextSibling and the chain reads A, B, C.
        int* link = &m_script.firstRootKey;
        *link = -1;
        for (;;) {
            Token t = Next();
            if (t == Token::end) return S_OK;
            // A quoted 'HKCR' isn't taken as a root.
            if (t != Token::word) return kSyntaxError;
            HKEY root = RootKey();
            if (root == nullptr || Next() != Token::open) return kSyntaxError;
            int first = -1;
            HRESULT hr = ParseBody(root, false, &first);
            if (FAILED(hr)) return hr;
            // Append this root's keys to the chain.
            while (*link != -1) link = &m_script.nodes[*link].nextSibling;
            *link = first;
        }
    }

  private:
    // The keys (and, inside a key, the values) up to the closing brace.
    HRESULT ParseBody(HKEY root, bool insideKey, int* first) noexcept {
        // The slot that takes the next entry of this body: the caller's first at the start, then
        // the nextSibling of the entry before. Entries thus keep the script's order, in which they
        // are later carried out. The slots stay valid during recursion because the nodes are a
        // fixed array.
        int* link = first;
        for (;;) {
            Token t = Next();
            if (t == Token::close) return S_OK;
            if (t != Token::word && t != Token::quoted) return kSyntaxError;
            int index = NewNode();
            if (index < 0) return kSyntaxError;
            Node& node = m_script.nodes[index];
            node.root = insideKey ? nullptr : root;
            // Keywords count only as unquoted words, so a key that is really called val, Delete or
            // NoRemove can be written in quotes.
            if (t == Token::word && Is(L"val")) {
                // A named value needs a key to belong to, so it can't stand directly under a root.
                if (!insideKey) return kSyntaxError;
                node.isValue = true;
                t = Next();
                if (t != Token::word && t != Token::quoted) return kSyntaxError;
                HRESULT hr = Store(&node.name);
                if (FAILED(hr)) return hr;
                if (Next() != Token::equals) return kSyntaxError;
                hr = ParseData(node);
                if (FAILED(hr)) return hr;
            } else {
                if (t == Token::word && Is(L"NoRemove")) {
                    node.noRemove = true;
                    t = Next();
                } else if (t == Token::word && Is(L"ForceRemove")) {
                    node.forceRemove = true;
                    t = Next();
                } else if (t == Token::word && Is(L"Delete")) {
                    node.deleteKey = true;
                    t = Next();
                }
                if (t != Token::word && t != Token::quoted) return kSyntaxError;
                HRESULT hr = Store(&node.name);
                if (FAILED(hr)) return hr;
                // Tested after the replacements are made, so it also catches a name like %X% whose
                // replacement is empty. An empty subkey name can stand for the parent key itself,
                // and deleting or opening that must not happen by accident.
                if (node.name[0] == 0) return kSyntaxError;
                // The default value and the body are both optional. The token is only looked at,
                // because if it is neither = nor { it belongs to the next entry or closes this
                // body.
                t = Peek();
                if (t == Token::equals) {
                    Next();
                    hr = ParseData(node);
                    if (FAILED(hr)) return hr;
                    t = Peek();
                }
                if (t == Token::open) {
                    Next();
                    hr = ParseBody(root, true, &m_script.nodes[index].firstChild);
                    if (FAILED(hr)) return hr;
                }
            }
            *link = index;
            link = &m_script.nodes[index].nextSibling;
        }
    }

    // Reads the type letter and the text after an equals sign. Setting bit 0x20 turns an ASCII
    // capital into its small letter, so S and s are the same type. A d value stays text here;
    // SetValue turns it into a number.
    HRESULT ParseData(Node& node) noexcept {
        if (Next() != Token::word || m_tokenLength != 1) return kSyntaxError;
        const WCHAR type = static_cast<WCHAR>(m_token[0] | 0x20);
        if (type != L's' && type != L'e' && type != L'd') return kSyntaxError;
        node.type = type;
        const Token t = Next();
        if (t != Token::word && t != Token::quoted) return kSyntaxError;
        return Store(&node.data);
    }

    int NewNode() noexcept {
        if (m_script.nodeCount == kMaxNodes) return -1;
        Node& node = m_script.nodes[m_script.nodeCount];
        node = Node{};
        // Zero is a valid node index, so the cleared links must be set to -1 by hand; otherwise a
        // new node would claim node 0 as its child and its sibling.
        node.firstChild = -1;
        node.nextSibling = -1;
        return static_cast<int>(m_script.nodeCount++);
    }

    // Compares the current token with a keyword, ignoring ASCII case. The token isn't
    // NUL-terminated, so its length is tested before each character is read, and the final test
    // refuses longer tokens: values doesn't match val.
    bool Is(const WCHAR* keyword) const noexcept {
        size_t n = 0;
        for (; keyword[n] != 0; ++n) {
            if (n == m_tokenLength) return false;
            if ((m_token[n] | 0x20) != (keyword[n] | 0x20)) return false;
        }
        return n == m_tokenLength;
    }

    HKEY RootKey() const noexcept {
        if (Is(L"HKCR") || Is(L"HKEY_CLASSES_ROOT")) return HKEY_CLASSES_ROOT;
        if (Is(L"HKCU") || Is(L"HKEY_CURRENT_USER")) return HKEY_CURRENT_USER;
        if (Is(L"HKLM") || Is(L"HKEY_LOCAL_MACHINE")) return HKEY_LOCAL_MACHINE;
        if (Is(L"HKU") || Is(L"HKEY_USERS")) return HKEY_USERS;
        if (Is(L"HKCC") || Is(L"HKEY_CURRENT_CONFIG")) return HKEY_CURRENT_CONFIG;
        return nullptr;
    }

    static bool IsSpace(WCHAR c) noexcept { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

    // Runs Next and puts back all that it changes, position and token alike. A following Next
    // therefore yields the same token again.
    Token Peek() noexcept {
        const WCHAR* saved = m_p;
        const WCHAR* token = m_token;
        const size_t length = m_tokenLength;
        const bool quoted = m_quoted;
        const Token t = Next();
        m_p = saved;
        m_token = token;
        m_tokenLength = length;
        m_quoted = quoted;
        return t;
    }

    // Cuts the next token and leaves its position, length and quoting in m_token, m_tokenLength
    // and m_quoted, which point into the text and hold until the following call. At the end of the
    // text it keeps answering Token::end.
    Token Next() noexcept {
        while (m_p < m_end && IsSpace(*m_p)) ++m_p;
        m_token = m_p;
        m_tokenLength = 0;
        if (m_p == m_end) return Token::end;
        const WCHAR c = *m_p;
        if (c == L'\'') {
            // The token keeps its doubled quotes; Store reads them as one.
            m_token = ++m_p;
            for (;;) {
                // The text ended inside quotes. Each caller accepts particular tokens and bad
                // isn't among them, so the script is refused.
                if (m_p == m_end) return Token::bad;
                if (*m_p == L'\'') {
                    // For 'it''s' the pair in the middle is stepped over and the last quote ends
                    // the token, which is then it''s with a length of 5.
                    if (m_p + 1 < m_end && m_p[1] == L'\'') {
                        m_p += 2;
                        continue;
                    }
                    break;
                }
                ++m_p;
            }
            m_tokenLength = static_cast<size_t>(m_p - m_token);
            ++m_p;
            m_quoted = true;
            return Token::quoted;
        }
        // As in ATL's scripts, words (braces and = among them) stand between white space, so that
        // a key may be named {GUID}.
        while (m_p < m_end && !IsSpace(*m_p)) ++m_p;
        m_tokenLength = static_cast<size_t>(m_p - m_token);
        m_quoted = false;
        // The length decides: a brace alone opens or closes a body, while {GUID} has more than one
        // character and stays a word.
        if (m_tokenLength == 1 && (c == L'{' || c == L'}' || c == L'=')) {
            return c == L'{' ? Token::open : c == L'}' ? Token::close : Token::equals;
        }
        return Token::word;
    }

    bool Put(WCHAR c) noexcept {
        if (m_script.poolUsed == kPoolChars) return false;
        m_script.pool[m_script.poolUsed++] = c;
        return true;
    }

    // Copies the current token into the pool, with its replacements made.
    HRESULT Store(const WCHAR** out) noexcept {
        *out = m_script.pool + m_script.poolUsed;
        // Walks the token once and copies it. Inserted text goes straight to the pool and isn't
        // scanned again, so a percent sign or a quote within a module's path is kept as it is.
        for (size_t i = 0; i < m_tokenLength; ++i) {
            const WCHAR c = m_token[i];
            if (m_quoted && c == L'\'') {
                // Next ends a quoted token at a single quote, so a quote met here is the first of
                // a pair. This steps over it and the loop over the second.
                ++i;  // a doubled quote
                if (!Put(L'\'')) return kSyntaxError;
                continue;
            }
            if (c != L'%') {
                if (!Put(c)) return kSyntaxError;
                continue;
            }
            // Finds the closing percent sign. In %MODULE% i is 0 and close becomes 7, so the name
            // starts at 1 and is 7 - 0 - 1 = 6 characters long. Without a closing sign the script
            // is refused, and two signs in a row give one.
            size_t close = i + 1;
            while (close < m_tokenLength && m_token[close] != L'%') ++close;
            if (close == m_tokenLength) return kSyntaxError;
            if (close == i + 1) {
                if (!Put(L'%')) return kSyntaxError;
            } else {
                const WCHAR* replacement = Find(m_token + i + 1, close - i - 1);
                if (replacement == nullptr) return kSyntaxError;
                for (; *replacement != 0; ++replacement)
                    if (!Put(*replacement)) return kSyntaxError;
            }
            i = close;
        }
        // The terminator needs room too, so a string that exactly fills the pool is refused.
        return Put(0) ? S_OK : kSyntaxError;
    }

    // Looks a name up without regard to ASCII case; the first match wins. The list ends at an
    // entry with a null szKey, and a null list is an empty one. An entry whose szData is null
    // looks to Store like an unknown name.
    const WCHAR* Find(const WCHAR* name, size_t length) const noexcept {
        for (const _ATL_REGMAP_ENTRY* e = m_entries; e != nullptr && e->szKey != nullptr; ++e) {
            size_t n = 0;
            while (n < length && e->szKey[n] != 0 && (e->szKey[n] | 0x20) == (name[n] | 0x20)) ++n;
            // Both must end together: MOD doesn't find MODULE, nor does MODULES.
            if (n == length && e->szKey[n] == 0) return e->szData;
        }
        return nullptr;
    }

    const WCHAR* m_p;
    const WCHAR* m_end;
    const WCHAR* m_token = nullptr;
    size_t m_tokenLength = 0;
    bool m_quoted = false;
    const _ATL_REGMAP_ENTRY* m_entries;
    Script& m_script;
};

// Wraps a Win32 code as an HRESULT; access denied, 5, becomes 0x80070005.
HRESULT FromWin32(LONG code) noexcept {
    return code == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<unsigned long>(code));
}

// Writes the node's data to a value of an open key. A null name means the key's default value,
// which is how Register passes `Key = s 'text'`.
HRESULT SetValue(HKEY key, const WCHAR* name, const Node& node) noexcept {
    if (node.type == L'd') {
        // Decimal, or hexadecimal after 0x.
        DWORD value = 0;
        const WCHAR* p = node.data;
        // Reading p[1] is allowed for an empty or one-character text: it is looked at only when
        // p[0] is 0, and then it is at worst the terminator.
        const bool hex = p[0] == L'0' && (p[1] | 0x20) == L'x';
        if (hex) p += 2;
        // Refuses an empty text as well as 0x with no digits after it.
        if (*p == 0) return kSyntaxError;
        for (; *p != 0; ++p) {
            const WCHAR c = static_cast<WCHAR>(*p | 0x20);
            DWORD digit;
            if (c >= L'0' && c <= L'9')
                digit = static_cast<DWORD>(c - L'0');
            else if (hex && c >= L'a' && c <= L'f')
                digit = static_cast<DWORD>(c - L'a' + 10);
            else
                return kSyntaxError;
            // For 0x1F the value goes from 0 to 1 and then to 1 * 16 + 15 = 31.
            value = value * (hex ? 16u : 10u) + digit;
        }
        return FromWin32(
            RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
    }
    size_t length = 0;
    while (node.data[length] != 0) ++length;
    // The size is in bytes and includes the terminator, as the registry expects for strings: abc
    // is stored as (3 + 1) * 2 = 8 bytes.
    return FromWin32(RegSetValueExW(key, name, 0, node.type == L'e' ? REG_EXPAND_SZ : REG_SZ,
                                    reinterpret_cast<const BYTE*>(node.data),
                                    static_cast<DWORD>((length + 1) * sizeof(WCHAR))));
}

// Removes a key with all below it. A key that isn't there counts as removed, so a first
// registration with ForceRemove or Delete succeeds.
HRESULT DeleteTree(HKEY parent, const WCHAR* name) noexcept {
    const LONG code = RegDeleteTreeW(parent, name);
    return code == ERROR_FILE_NOT_FOUND ? S_OK : FromWin32(code);
}

// Carries out a chain of siblings in order and recurses into each key's body; an index of -1 is an
// empty body and succeeds at once. The first failure ends the walk, and what was written before it
// stays.
HRESULT Register(const Script& script, int index, HKEY parent) noexcept {
    for (; index != -1; index = script.nodes[index].nextSibling) {
        const Node& node = script.nodes[index];
        // Top-level entries bring their own predefined root, which is why the outermost call can
        // pass a null parent.
        const HKEY under = node.root != nullptr ? node.root : parent;
        if (node.isValue) {
            const HRESULT hr = SetValue(under, node.name, node);
            if (FAILED(hr)) return hr;
            continue;
        }
        // ForceRemove deletes first and then falls through to make the key anew, so nothing from
        // an earlier registration survives in it.
        if (node.deleteKey || node.forceRemove) {
            const HRESULT hr = DeleteTree(under, node.name);
            if (FAILED(hr)) return hr;
            if (node.deleteKey) continue;
        }
        RegKey key;
        HRESULT hr = FromWin32(RegCreateKeyExW(under, node.name, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                               KEY_READ | KEY_WRITE, nullptr, key.Receive(), nullptr));
        if (FAILED(hr)) return hr;
        if (node.type != 0) {
            hr = SetValue(key.get(), nullptr, node);
            if (FAILED(hr)) return hr;
        }
        hr = Register(script, node.firstChild, key.get());
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Walks the tree like Register but removes. Keys and values that are already gone are passed over,
// so unregistering twice, or after a partial registration, succeeds.
HRESULT Unregister(const Script& script, int index, HKEY parent) noexcept {
    for (; index != -1; index = script.nodes[index].nextSibling) {
        const Node& node = script.nodes[index];
        const HKEY under = node.root != nullptr ? node.root : parent;
        if (node.isValue) {
            const LONG code = RegDeleteValueW(under, node.name);
            if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND) return FromWin32(code);
            continue;
        }
        // Registration deleted this key and made nothing in its place, so there is nothing to
        // undo.
        if (node.deleteKey) continue;
        if (node.forceRemove) {
            const HRESULT hr = DeleteTree(under, node.name);
            if (FAILED(hr)) return hr;
            continue;
        }
        RegKey key;
        const LONG code = RegOpenKeyExW(under, node.name, 0, KEY_READ | KEY_WRITE, key.Receive());
        if (code == ERROR_FILE_NOT_FOUND) continue;
        if (code != ERROR_SUCCESS) return FromWin32(code);
        // The body goes first, because RegDeleteKeyW refuses a key that still has subkeys.
        HRESULT hr = Unregister(script, node.firstChild, key.get());
        if (FAILED(hr)) return hr;
        if (node.noRemove) continue;
        // Counted after the body has been unregistered, so what remains was put there by others or
        // kept by NoRemove. Values aren't counted: a key with leftover values but no subkeys is
        // deleted with them.
        DWORD subkeys = 0;
        hr = FromWin32(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr));
        key.Close();
        if (FAILED(hr)) return hr;
        if (subkeys == 0) {
            hr = FromWin32(RegDeleteKeyW(under, node.name));
            if (FAILED(hr)) return hr;
        }
    }
    return S_OK;
}

// The module's full path, or 0 when it does not fit.
DWORD ModulePath(HINSTANCE module, WCHAR* path) noexcept {
    // On truncation the call returns the buffer size and not an error, so a length that reaches
    // the limit is treated as a failure too.
    const DWORD length = GetModuleFileNameW(module, path, kMaxPathChars);
    return length == 0 || length >= kMaxPathChars ? 0 : length;
}

// Chooses between the per-user and the machine-wide type library calls below. It has to be set
// before AtlRegisterTypeLib, and to the same choice before AtlUnRegisterTypeLib.
bool g_perUser = false;

}  // namespace

bool AtlGetPerUserRegistration() noexcept {
    return g_perUser;
}

void AtlSetPerUserRegistration(bool perUser) noexcept {
    g_perUser = perUser;
}

HRESULT AtlRunRegistryScript(const char* script, size_t length, BOOL bRegister,
                             const _ATL_REGMAP_ENTRY* pMapEntries) noexcept {
    if (script == nullptr) return E_POINTER;
    if (length >= 3 && static_cast<unsigned char>(script[0]) == 0xEF &&
        static_cast<unsigned char>(script[1]) == 0xBB && static_cast<unsigned char>(script[2]) == 0xBF) {
        script += 3;  // the byte-order mark
        length -= 3;
    }
    // Keeps the length well within the int that MultiByteToWideChar takes.
    if (length > 0x100000) return kSyntaxError;
    // One WCHAR per byte is enough, since UTF-8 needs at least one byte for each UTF-16 unit:
    // three bytes give one unit, four give two. The extra one keeps the allocation from being
    // empty.
    HeapArray<WCHAR> text(length + 1);
    if (text.get() == nullptr) return E_OUTOFMEMORY;
    const int chars =
        length == 0 ? 0
                    : MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, script, static_cast<int>(length),
                                          text.get(), static_cast<int>(length));
    // Invalid UTF-8 makes the conversion return 0. An empty script skips the conversion, parses to
    // an empty tree and succeeds without doing anything.
    if (length != 0 && chars == 0) return kSyntaxError;

    // Script has no initializers, so its memory is left as it comes. The two counters must be set
    // before parsing; Parse sets firstRootKey, and NewNode clears each node as it is taken.
    Script* tree = new (std::nothrow) Script;
    if (tree == nullptr) return E_OUTOFMEMORY;
    tree->nodeCount = 0;
    tree->poolUsed = 0;
    Parser parser(text.get(), text.get() + chars, pMapEntries, *tree);
    HRESULT hr = parser.Parse();
    if (SUCCEEDED(hr))
        hr = bRegister ? Register(*tree, tree->firstRootKey, nullptr)
                       : Unregister(*tree, tree->firstRootKey, nullptr);
    delete tree;
    return hr;
}

HRESULT AtlUpdateRegistryFromResourceD(HINSTANCE module, UINT resourceId, BOOL bRegister,
                                       const _ATL_REGMAP_ENTRY* pMapEntries) noexcept {
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(resourceId), L"REGISTRY");
    if (found == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    HGLOBAL loaded = LoadResource(module, found);
    // A resource isn't NUL-terminated, so its size has to travel with the pointer. The text lies
    // in the module's image and isn't freed here.
    const DWORD size = SizeofResource(module, found);
    const char* text = loaded != nullptr ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    if (text == nullptr) return HRESULT_FROM_WIN32(GetLastError());

    HeapArray<WCHAR> path(kMaxPathChars);
    if (path.get() == nullptr) return E_OUTOFMEMORY;
    if (ModulePath(module, path.get()) == 0) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);

    // %MODULE% first, then the caller's replacements.
    constexpr size_t kMaxEntries = 16;
    // Room for MODULE, sixteen entries of the caller and a zeroed one that ends the list for Find.
    // A seventeenth caller entry meets count == 17 and is refused, which keeps that last slot
    // empty. As MODULE comes first, a caller's entry of the same name has no effect.
    _ATL_REGMAP_ENTRY entries[kMaxEntries + 2] = {};
    entries[0] = {L"MODULE", path.get()};
    size_t count = 1;
    for (const _ATL_REGMAP_ENTRY* e = pMapEntries; e != nullptr && e->szKey != nullptr; ++e) {
        if (count == kMaxEntries + 1) return E_INVALIDARG;
        entries[count++] = *e;
    }
    return AtlRunRegistryScript(text, size, bRegister, entries);
}

HRESULT AtlRegisterTypeLib(HINSTANCE module) noexcept {
    HeapArray<WCHAR> path(kMaxPathChars);
    HeapArray<WCHAR> directory(kMaxPathChars);
    if (path.get() == nullptr || directory.get() == nullptr) return E_OUTOFMEMORY;
    const DWORD length = ModulePath(module, path.get());
    if (length == 0) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    // The help directory is the module's own.
    DWORD cut = length;
    while (cut > 0 && path.get()[cut - 1] != L'\\' && path.get()[cut - 1] != L'/') --cut;
    // Stops before the separator, and the zeroed memory ends the string. For C:\a\b.dll cut is 5
    // and the four characters C:\a are copied. With no separator cut is 0 and the directory stays
    // empty.
    for (DWORD i = 0; i + 1 < cut; ++i) directory.get()[i] = path.get()[i];

    ITypeLib* library = nullptr;
    // REGKIND_NONE loads the library without registering it, leaving that to the call chosen
    // below.
    HRESULT hr = LoadTypeLibEx(path.get(), REGKIND_NONE, &library);
    if (FAILED(hr)) return hr;
    hr = g_perUser ? RegisterTypeLibForUser(library, path.get(), directory.get())
                   : RegisterTypeLib(library, path.get(), directory.get());
    library->Release();
    return hr;
}

HRESULT AtlUnRegisterTypeLib(HINSTANCE module) noexcept {
    HeapArray<WCHAR> path(kMaxPathChars);
    if (path.get() == nullptr) return E_OUTOFMEMORY;
    if (ModulePath(module, path.get()) == 0) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    ITypeLib* library = nullptr;
    HRESULT hr = LoadTypeLibEx(path.get(), REGKIND_NONE, &library);
    if (FAILED(hr)) return hr;
    TLIBATTR* attributes = nullptr;
    // Unregistering goes by identity and not by path: the library's GUID, version, locale and
    // system kind. They are read from the module's own type library, so the module must still be
    // loadable from its path.
    hr = library->GetLibAttr(&attributes);
    if (SUCCEEDED(hr)) {
        hr = g_perUser
                 ? UnRegisterTypeLibForUser(attributes->guid, attributes->wMajorVerNum,
                                            attributes->wMinorVerNum, attributes->lcid, attributes->syskind)
                 : UnRegisterTypeLib(attributes->guid, attributes->wMajorVerNum, attributes->wMinorVerNum,
                                     attributes->lcid, attributes->syskind);
        // The attributes belong to the library and must be given back through it, before its last
        // reference is released.
        library->ReleaseTLibAttr(attributes);
    }
    library->Release();
    return hr;
}
