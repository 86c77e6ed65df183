<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text" encoding="UTF-8"/>
  <xsl:key name="byname" match="part" use="@name"/>
  <xsl:template match="/">
    <xsl:for-each select="//part">
      <xsl:sort select="@mass" data-type="number" order="descending"/>
      <xsl:value-of select="concat(position(), ': ', @name, ' ', format-number(@mass, '#,##0.00'), ' ', count(key('byname', @name)))"/>
      <xsl:text>&#10;</xsl:text>
    </xsl:for-each>
    <xsl:value-of select="sum(//face) div count(//face)"/>
  </xsl:template>
</xsl:stylesheet>
