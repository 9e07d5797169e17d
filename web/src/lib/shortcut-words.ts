// The one description of every shortcut, used by Settings, the tutorial and
// the README (which repeats these words): what each key does by default.
// The follow-up key of older versions is not registered unless it was set.

export interface ShortcutWords {
  label: string;
  hint: string;
}

export const SHORTCUT_WORDS: Record<'clip' | 'shortlist' | 'run_action' | 'mouse', ShortcutWords> = {
  clip: {
    label: 'Clip to Raw Clips',
    hint: 'Saves the selected text, with the address it came from, to the note Raw Clips.',
  },
  shortlist: {
    label: 'Shortlist — tap or hold',
    hint: 'Tap: clips to Raw Clips, like the clip key. Hold: a list of notes opens; pick one or type to find a note or name a new one.',
  },
  run_action: {
    label: 'Export the selection',
    hint: 'Saves the selected text as a file in ~/Desktop/CorvaneFiles, in the format you pick.',
  },
  mouse: {
    label: 'Mouse button',
    hint: 'An extra mouse button that clips the selection to Raw Clips.',
  },
};

export const LEGACY_WORDS =
  'Older versions had a separate follow-up key; it is only active if you set it then, and it clips to the note Followup.';

export function wordsFor(action: string): ShortcutWords | undefined {
  return (SHORTCUT_WORDS as Record<string, ShortcutWords>)[action];
}

export const TRAY_TAP_WORDS: ShortcutWords = {
  label: 'Open the tray',
  hint: 'A tap of this key alone (press and release) opens the tray from any app. A bare Alt tap also opens the menu bar in many apps; pick Right Ctrl or Super, or Off, if that gets in the way.',
};
