#pragma once
// The window's style sheets. Their text is part of the look the artwork was drawn for, so it
// is kept byte for byte.

namespace lks::styles {

inline constexpr const char* LAUNCHER_CSS =
    "\nQProgressBar\n{\n    color: white;\n}\nQMainWindow\n{\n"
    "    background: transparent;\n    font-family: "
    "Arial;\n}\n";
inline constexpr const char* LINEEDIT_CSS =
    "\nQLineEdit {\n    font-size: 13px;\n    border: none;\n    background-color: #181818;\n"
    "    color: white;\n}\n";
inline constexpr const char* LABEL_CSS = "\nQLabel\n{\n    color:white;\n    font-size: 13px;\n}\n";
inline constexpr const char* CHECKBOX_CSS =
    "\nQCheckBox\n{\n    color:white;\n    font-size: 13px;\n}\n";
inline constexpr const char* COMBOBOX_CSS =
    "\nQComboBox\n{\n    border: none;\n    background-color: #181818;\n    color: white;\n}\n";
inline constexpr const char* NEWSVIEW_CSS =
    "\nQTextBrowser\n{\n    background: transparent;\n    border: 0;\n}\nQTextEdit\n{\n"
    "    background: transparent;\n    border: 0;\n}\n";
inline constexpr const char* DROPDOWN_CSS = "QListView::item{height: 40px}";
inline constexpr const char* BUTTON_CSS = "background:transparent;";

} // namespace lks::styles
