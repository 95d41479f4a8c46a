// Texts of the miners pages.
export default {
} satisfies Record<string, string>;
