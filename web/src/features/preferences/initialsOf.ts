export interface ProfileLike {
  email?: string | null;
  full_name?: string | null;
}

/** The avatar's text: the first letters of up to two words of the name (or,
 * without a name, of the e-mail address), upper-cased; "?" when there are none. */
export function initialsOf(profile: ProfileLike | null | undefined): string {
  const name = typeof profile?.full_name === "string" ? profile.full_name.trim() : "";
  const source = name !== "" ? name : typeof profile?.email === "string" ? profile.email : "";
  const initials = source
    .split(/[\s@._-]+/)
    .filter((piece) => piece !== "")
    .slice(0, 2)
    .map((piece) => Array.from(piece)[0])
    .join("")
    .toUpperCase();
  return initials === "" ? "?" : initials;
}
