# The last line of the report in each situation of the working directory,
# with the table full: the Linux program's, and the Windows program's under
# Wine, alike. Sourced by the scripts that check them.
# shellcheck shell=bash
# shellcheck disable=SC2034 # for the scripts that source it
declare -A expected_last=(
    [fresh]="invalid: 1450"
    [existing_file]="invalid: 80"
    [existing_directory]="invalid: 80"
    [dangling_symlink]="invalid: 80"
    [read_only_mount]="invalid: 5"
    [removed_directory]="invalid: 3"
)
