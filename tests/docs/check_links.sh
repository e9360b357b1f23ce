#!/usr/bin/env bash
# The README and the pages in docs/ lead only to what the repository has:
# every relative link resolves to a file or folder of it (and its #anchor
# to a heading, where it points into a Markdown page), and every path they
# give for a file of the repository exists. Such paths are those under its
# top folders, and its root files written as a code span of their own kind
# (CMakePresets.json, .clang-format); an all-capitals root file such as
# LICENSE is checked where it is linked. Build outputs (build/...) and
# installed paths (/usr/...) are not files of the repository.
#   check_links.sh SOURCE_DIR
set -euo pipefail
root=$(realpath "$1")
cd "$root"
shopt -s nullglob
documents=(README.md docs/*.md)
top_folders='\.ci|src|tests|docs|cmake|scripts|bench'
problems=()
checked=0

# The anchors GitHub gives a page's headings (ATX, "## Title", and setext,
# a line underlined with = or -): their text in lower case, everything but
# letters, marks, digits, spaces, hyphens and underscores dropped, spaces
# made hyphens, a repeated anchor numbered -1, -2, ...
anchors_of() {
    perl -CSD -ne '
        if (/^\s{0,3}(```|~~~)/) { $fenced = !$fenced; $previous = ""; next }
        next if $fenced;
        my $heading;
        if (/^\s{0,3}#{1,6}(?:\s+(.*?))?(?:\s+#+)?\s*$/) { $heading = $1 // "" }
        elsif (/^\s{0,3}(=+|-+)\s*$/ && $previous =~ /\S/ && $previous !~ /^\s*([-*+>|]|\d+\.)/) {
            $heading = $previous;
        }
        $previous = $_;
        next unless defined $heading;
        $heading =~ s/\]\([^)]*\)//g;  # a link: its text only
        $heading = lc $heading;
        $heading =~ s/[^\p{L}\p{M}\p{N}\p{Pc} -]//g;
        $heading =~ s/ /-/g;
        print $seen{$heading}++ ? "$heading-" . ($seen{$heading} - 1) . "\n" : "$heading\n";
    ' "$1"
}

# The lines of a page outside fenced code blocks, with inline code removed:
# what Markdown reads links from.
prose_of() {
    awk '/^[ \t]*(```|~~~)/ { fenced = !fenced; next } !fenced' "$1" | sed 's/`[^`]*`//g'
}

# A path inside the repository that exists, build outputs excepted.
in_repository() {
    local path
    path=$(realpath -m "$1")
    [[ $path == "$root" || $path == "$root"/* ]] || return 1
    [[ $path != "$root"/build && $path != "$root"/build/* && $path != "$root"/.git/* ]] || return 1
    [[ -e $path ]]
}

check_link() {
    local document=$1 target=$2 file anchor resolved
    ((++checked))
    target=${target#<} target=${target%>}
    [[ $target =~ ^[A-Za-z][A-Za-z0-9+.-]*: ]] && return 0  # a URL or mailto:
    file=${target%%#*}
    anchor=
    [[ $target == *'#'* ]] && anchor=${target#*#}
    if [[ -z $file ]]; then
        resolved=$document
    elif [[ $file == /* ]]; then
        resolved=.$file
    else
        resolved=$(dirname "$document")/$file
    fi
    if ! in_repository "$resolved"; then
        problems+=("$document: link '$target': no such file or folder in the repository")
        return 0
    fi
    if [[ -n $anchor && $resolved == *.md && -f $resolved ]] &&
        ! anchors_of "$resolved" | grep -qxF -- "$anchor"; then
        problems+=("$document: link '$target': no heading with the anchor '#$anchor' in ${file:-$document}")
    fi
}

for document in "${documents[@]}"; do
    # Inline links and images, [text](target "title"), and reference
    # definitions, [name]: target.
    while IFS= read -r target; do
        check_link "$document" "$target"
    done < <(prose_of "$document" |
        { grep -oE '\]\([^)[:space:]]+' || true; } | sed 's/^](//'
        prose_of "$document" |
        { grep -oE '^[[:space:]]*\[[^]]+\]:[[:space:]]*[^[:space:]]+' || true; } | sed -E 's/.*\]:[[:space:]]*//')

    # Paths under the top folders, wherever they stand: in prose, code
    # spans and command examples. One that follows a '/' or a '.' is part
    # of a longer path, such as build/release/src/ or ../src/.
    while IFS= read -r path; do
        path=${path%%[.,:;]}
        ((++checked))
        in_repository "$path" ||
            problems+=("$document: path '$path': no such file or folder in the repository")
    done < <({ grep -oE "(^|[^A-Za-z0-9_./~-])($top_folders)/[A-Za-z0-9_./-]*" "$document" || true; } |
        sed -E 's/^[^.a-z]//' | sort -u)

    # Root files named by themselves in a code span: a capitalised name
    # with an extension (CMakeLists.txt) or a hyphenated or git dot-file.
    while IFS= read -r name; do
        ((++checked))
        [[ -e $name ]] || problems+=("$document: '$name': no such file at the root of the repository")
    done < <({ grep -oE '`[^`]+`' "$document" || true; } | tr -d '`' |
        { grep -xE '[A-Z][A-Za-z]*[a-z][A-Za-z]*\.[a-z]+|\.[a-z]{2,}(-[a-z]+)+|\.git[a-z]+' || true; } |
        sort -u)
done

if ((${#problems[@]})); then
    printf 'FAIL: %s\n' "${problems[@]}"
    exit 1
fi
echo "PASS: $checked links and repository paths in ${documents[*]} resolve"
