import { createRawSnippet } from 'svelte';

// A snippet holding plain text, for the children of a component under test.
// The text is set as text, never parsed as markup.
export function textSnippet(text: string) {
  return createRawSnippet(() => ({
    render: () => '<span></span>',
    setup: (node: Element) => {
      node.textContent = text;
    },
  }));
}
