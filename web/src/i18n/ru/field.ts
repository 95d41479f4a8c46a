// Texts of the field pages.
export default {
} satisfies Record<string, string>;
