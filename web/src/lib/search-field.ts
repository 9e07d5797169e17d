// Hands a typed key to the search field: the field takes the focus, the
// character lands at its end and the page reacts as to any typing there.
export function typeIntoSearch(text: string, backspace = false): void {
  const field = document.getElementById('search') as HTMLInputElement | null;
  if (!field) return;
  field.focus();
  const value = backspace ? field.value.slice(0, -1) : field.value + text;
  if (value !== field.value) {
    field.value = value;
    field.setSelectionRange(value.length, value.length);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  }
}
