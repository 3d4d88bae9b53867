s = "tab\tquote\"slash\\ nl\n uni\u00e9 \U0001F600 bell\a oct\101 hex\x41"
