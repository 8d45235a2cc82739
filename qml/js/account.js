.pragma library

// The account's values as the pages show them.

// A backend value as text; nothing for none.
function textOf(value) {
    return value === undefined || value === null ? "" : String(value)
}
