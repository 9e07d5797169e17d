// What a key does while a card (or the All notes list) has the focus. Typing
// is searching: every key that types a character goes to the search field, so
// a word typed after leaving the editor can never pin, hide or delete a note.
// Card actions need a modifier, a non-typing key or the context menu.

export type CardAction =
  | { kind: 'type'; text: string }
  | { kind: 'open' }
  | { kind: 'pin' }
  | { kind: 'hide' }
  | { kind: 'menu' }
  | { kind: 'move'; key: string }
  | { kind: 'reorder'; key: string }
  | { kind: 'search' }
  | { kind: 'none' };

export interface KeyLike {
  key: string;
  ctrlKey?: boolean;
  altKey?: boolean;
  metaKey?: boolean;
  shiftKey?: boolean;
  isComposing?: boolean;
}

const NAV = new Set(['ArrowRight', 'ArrowLeft', 'ArrowDown', 'ArrowUp', 'Home', 'End', 'PageUp', 'PageDown']);

// A key that would insert text: one character (any script, emoji included),
// without Ctrl, Alt or Super. AltGr arrives with both Ctrl and Alt set on
// some systems and types a character, so it counts as typing.
export function typedText(e: KeyLike): string | null {
  if (e.isComposing) return null;
  if ([...e.key].length !== 1) return null;
  const altGr = !!e.ctrlKey && !!e.altKey && !e.metaKey;
  if (!altGr && (e.ctrlKey || e.altKey || e.metaKey)) return null;
  return e.key;
}

// The key hints the cards and menus show; the same table drives the keys.
export const CARD_KEYS = {
  open: 'Enter',
  pin: 'Alt+P',
  hide: 'Alt+H',
  menu: 'Shift+F10',
  reorder: 'Alt+arrows',
} as const;

export function cardAction(e: KeyLike): CardAction {
  const alt = !!e.altKey && !e.ctrlKey && !e.metaKey;
  if (alt && !e.shiftKey && NAV.has(e.key) && e.key.startsWith('Arrow')) return { kind: 'reorder', key: e.key };
  if (alt && (e.key === 'p' || e.key === 'P')) return { kind: 'pin' };
  if (alt && (e.key === 'h' || e.key === 'H')) return { kind: 'hide' };
  // Enter opens; Space is the usual activation key of a focused element, but
  // here it is typed into the search like any other character.
  if (e.key === 'Enter' && !e.altKey && !e.ctrlKey && !e.metaKey) return { kind: 'open' };
  if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) return { kind: 'menu' };
  if (!e.altKey && !e.ctrlKey && !e.metaKey && NAV.has(e.key)) return { kind: 'move', key: e.key };
  if (e.key === 'Backspace' && !e.altKey && !e.ctrlKey && !e.metaKey) return { kind: 'search' };
  const text = typedText(e);
  if (text !== null) return { kind: 'type', text };
  return { kind: 'none' };
}
